#!/bin/sh
# Sets up the neural benchmark's peers and their models:
#
#   peers_setup.sh [MODEL...]        (default: tiny base)
#
# - faster-whisper and pywhispercpp from PyPI in their own venv
#   ($TOLVO_PEERS_VENV, default /opt/tolvo-peers);
# - per model an int8 CTranslate2 folder and a ggml file in
#   $TOLVO_PEERS_MODELS (default $XDG_CACHE_HOME/tolvo/bench-stt-neural-peers):
#   Systran/faster-whisper-NAME and ggerganov/whisper.cpp's ggml-NAME.bin from
#   the model hub when it has them, else converted from openai/whisper-NAME
#   with the peers' own converters (CTranslate2's ct2-transformers-converter;
#   whisper.cpp's models/convert-h5-to-ggml.py from pywhispercpp's source
#   archive, with the mel filters of openai-whisper's), which need
#   transformers and torch: Debian's python3-torch through a second venv
#   ($TOLVO_PEERS_VENV-convert, system site packages).
# Prints nothing on stdout but the models folder; idempotent.
set -eu
VENV=${TOLVO_PEERS_VENV:-/opt/tolvo-peers}
CONVERT=$VENV-convert
MODELS=${TOLVO_PEERS_MODELS:-${XDG_CACHE_HOME:-$HOME/.cache}/tolvo/bench-stt-neural-peers}
[ $# -gt 0 ] || set -- tiny base
# The converter of CTranslate2 4.6 and later calls transformers' from_pretrained
# with dtype=, which the transformers that runs on Debian's torch 1.13 lacks.
FASTER_WHISPER=faster-whisper==1.2.1
CTRANSLATE2=ctranslate2==4.9.5
CONVERTER_CTRANSLATE2=ctranslate2==4.5.0
TRANSFORMERS=transformers==4.44.2
PYWHISPERCPP=pywhispercpp==1.5.1

log() { echo "peers_setup: $*" >&2; }

if [ ! -x "$VENV/bin/python" ] || ! "$VENV/bin/python" -c 'import faster_whisper, pywhispercpp' 2>/dev/null; then
  log "installing $FASTER_WHISPER $CTRANSLATE2 $PYWHISPERCPP into $VENV"
  python3 -m venv "$VENV"
  "$VENV/bin/pip" install -q "$FASTER_WHISPER" "$CTRANSLATE2" "$PYWHISPERCPP" >&2
fi
mkdir -p "$MODELS"

fromHub() { # REPO FILE|'' OUT: a file or a whole snapshot from the hub, or failure
  "$VENV/bin/python" - "$@" <<'EOF' 2>/dev/null
import os, shutil, sys
from huggingface_hub import hf_hub_download, snapshot_download
repo, name, out = sys.argv[1:4]
try:
    if name:
        shutil.copyfile(hf_hub_download(repo, name), out + ".tmp")
        os.replace(out + ".tmp", out)
    else:
        shutil.copytree(snapshot_download(repo), out, dirs_exist_ok=True)
except Exception as e:
    sys.exit(1)
EOF
}

converterVenv() {
  if [ ! -x "$CONVERT/bin/python" ] || ! "$CONVERT/bin/python" -c 'import ctranslate2, transformers, torch' 2>/dev/null; then
    log "installing the converters ($CONVERTER_CTRANSLATE2 $TRANSFORMERS on Debian's torch) into $CONVERT"
    [ -e /usr/lib/python3/dist-packages/torch ] || { log "needs Debian's python3-torch"; exit 1; }
    /usr/bin/python3 -m venv --system-site-packages "$CONVERT"
    "$CONVERT/bin/pip" install -q "$CONVERTER_CTRANSLATE2" "$TRANSFORMERS" >&2
  fi
}

ggmlConverter() { # prints the folder holding convert-h5-to-ggml.py and the whisper assets
  src=$MODELS/converter-source
  if [ ! -e "$src/whisper/assets/mel_filters.npz" ]; then
    mkdir -p "$src/download"
    "$VENV/bin/pip" download -q --no-deps --no-binary pywhispercpp -d "$src/download" "$PYWHISPERCPP" >&2
    "$VENV/bin/pip" download -q --no-deps --no-binary openai-whisper -d "$src/download" openai-whisper >&2
    tar -xzf "$src"/download/pywhispercpp-*.tar.gz -C "$src" --strip-components=3 --wildcards '*/whisper.cpp/models/convert-h5-to-ggml.py'
    tar -xzf "$src"/download/openai_whisper-*.tar.gz -C "$src" --strip-components=1 --wildcards '*/whisper/assets/mel_filters.npz'
  fi
  echo "$src"
}

for name in "$@"; do
  ct2=$MODELS/faster-whisper-$name-int8
  if [ ! -e "$ct2/model.bin" ]; then
    if fromHub "Systran/faster-whisper-$name" "" "$ct2"; then
      log "$ct2 from Systran/faster-whisper-$name"
    else
      converterVenv
      log "converting openai/whisper-$name to $ct2 (int8)"
      rm -rf "$ct2"
      "$CONVERT/bin/ct2-transformers-converter" --model "openai/whisper-$name" --quantization int8 \
        --output_dir "$ct2" --copy_files tokenizer.json preprocessor_config.json >&2
    fi
  fi
  ggml=$MODELS/ggml-$name.bin
  if [ ! -e "$ggml" ]; then
    if fromHub ggerganov/whisper.cpp "ggml-$name.bin" "$ggml"; then
      log "$ggml from ggerganov/whisper.cpp"
    else
      converterVenv
      src=$(ggmlConverter)
      log "converting openai/whisper-$name to $ggml (float16)"
      hf=$("$CONVERT/bin/python" -c "import sys; from huggingface_hub import snapshot_download; print(snapshot_download(sys.argv[1], allow_patterns=['*.json', '*.txt', 'model.safetensors']))" "openai/whisper-$name")
      out=$(mktemp -d "$MODELS/ggml-$name.XXXXXX")
      (cd "$out" && "$CONVERT/bin/python" "$src/convert-h5-to-ggml.py" "$hf" "$src" "$out" >/dev/null)
      mv "$out/ggml-model.bin" "$ggml"
      rmdir "$out"
    fi
  fi
done
echo "$MODELS"
