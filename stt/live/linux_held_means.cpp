#include "stt/live/linux_held_means.h"

namespace tolvo::stt {

void HeldMeans::attach(cmn_t* cmn) {
  cmn_ = cmn;
  held_.clear();
  totals_.clear();
  frames_ = 0;
  if (cmn_ != nullptr) held_.assign(cmn_->cmn_mean, cmn_->cmn_mean + cmn_->veclen);
}

void HeldMeans::set(const std::vector<mfcc_t>& mean) {
  if (cmn_ == nullptr || mean.size() != held_.size()) return;
  held_ = mean;
  totals_.assign(held_.size(), 0.0);
  frames_ = 0;
  pin();
}

void HeldMeans::keepLibraryMeans() {
  if (cmn_ != nullptr) set(std::vector<mfcc_t>(cmn_->cmn_mean, cmn_->cmn_mean + cmn_->veclen));
}

void HeldMeans::hold() {
  if (cmn_ == nullptr) return;
  // pin() left the accumulators at CMN_WIN frames of the held means; what
  // is there beyond that came in since.
  if (cmn_->nframe > CMN_WIN && totals_.size() == held_.size()) {
    for (size_t i = 0; i < held_.size(); ++i)
      totals_[i] += static_cast<double>(cmn_->sum[i]) - static_cast<double>(held_[i]) * CMN_WIN;
    frames_ += cmn_->nframe - CMN_WIN;
  }
  pin();
}

void HeldMeans::carryOver() {
  if (cmn_ == nullptr) return;
  if (frames_ > 0)
    for (size_t i = 0; i < held_.size(); ++i) held_[i] = static_cast<mfcc_t>(totals_[i] / frames_);
  pin();
}

void HeldMeans::pin() {
  for (size_t i = 0; i < held_.size(); ++i) {
    cmn_->cmn_mean[i] = held_[i];
    cmn_->sum[i] = held_[i] * CMN_WIN;
  }
  cmn_->nframe = CMN_WIN;
}

}  // namespace tolvo::stt
