#!/usr/bin/env bash
# A part of bench/compare_builds.sh that fails is reported with its command's
# own exit status, and one that passes says nothing.
set -euo pipefail
source "$(dirname "$0")/compare_part.sh"
note() { :; }
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
said="$(part broken bash -c 'echo why >&2; exit 3' 2>&1)"
if [[ "$said" != *"compare_builds: broken failed (exit 3)"* || "$said" != *why* ]]; then
  echo "a failed part said: $said" >&2
  exit 1
fi
said="$(part fine true 2>&1)"
if [[ -n "$said" ]]; then
  echo "a part that passed said: $said" >&2
  exit 1
fi
