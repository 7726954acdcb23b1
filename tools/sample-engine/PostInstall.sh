#!/bin/bash
# The sample package's post-install step: leaves a marker beside itself, so that one can see the agent ran it
# after installing the package.
set -eu
marker="$(dirname "$0")/PostInstall.done"
date -u +%Y-%m-%dT%H:%M:%SZ >"$marker.new"
mv -f "$marker.new" "$marker"
echo "BXSAMPLE post-install step done"
