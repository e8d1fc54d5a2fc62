"""The LibriVox recordings of Debian's pocketsphinx-testdata, their
transcriptions and the word error count the speech benchmarks report."""

import os

DATA = "/usr/share/pocketsphinx/test/data/librivox"
MODEL = "/usr/share/pocketsphinx/model/en-us"


def word_errors(ref, hyp):
    """Word-level edit distance between two word lists."""
    row = list(range(len(hyp) + 1))
    for i in range(1, len(ref) + 1):
        diagonal, row[0] = row[0], i
        for j in range(1, len(hyp) + 1):
            above = row[j]
            row[j] = min(row[j] + 1, row[j - 1] + 1, diagonal + (ref[i - 1] != hyp[j - 1]))
            diagonal = above
    return row[len(hyp)]


def references(transcription=os.path.join(DATA, "transcription")):
    """The transcription of every recording, by its name, without <s> and </s>
    (the LibriVox set's by default; another file of the same form, such as
    the spoken cards', by its path)."""
    refs = {}
    with open(transcription) as f:
        for line in f:
            text, _, ident = line.rpartition("(")
            refs[ident.strip().rstrip(")")] = [w for w in text.split() if w not in ("<s>", "</s>")]
    return refs
