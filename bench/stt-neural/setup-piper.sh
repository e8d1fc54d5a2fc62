#!/bin/sh
# piper-tts (with onnxruntime from PyPI) in its own venv, for the en-piper
# set of dataset.py. Only benchmarks use it.
set -eu
venv=${1:-/opt/tolvo-piper}
/usr/bin/python3 -m venv "$venv"
"$venv/bin/pip" install piper-tts==1.8.0
