#!/bin/sh
# Sets up the Python reference for the neural recognizer's golden files and
# benchmark figures in /opt/tolvo-reference (or $1): Debian's CPU torch 1.13
# (it serves /usr/bin/python3 only, with Debian's numpy 1.x) and, from PyPI,
# the last transformers line that still runs on torch 1.13. Nothing here is
# needed by `make test`. Run as root (apt-get).
set -eu
venv=${1:-/opt/tolvo-reference}
apt-get install -y python3-torch python3-numpy python3-venv espeak-ng sox
/usr/bin/python3 -m venv --system-site-packages "$venv"
# No torch from PyPI: its default wheels bring gigabytes of GPU libraries.
"$venv/bin/pip" install transformers==4.44.2 'tokenizers>=0.19,<0.20' 'safetensors>=0.4.1' \
  'huggingface_hub>=0.23.2,<1.0' soundfile
"$venv/bin/python" -c 'import torch, transformers; print("transformers", transformers.__version__, "torch", torch.__version__)'
