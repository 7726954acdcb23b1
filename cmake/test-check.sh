#!/bin/sh
# One case's CTest test in a shared run (cmake/TestDiscovery.cmake): reads the case's outcome left by
# "<program>:run" (cmake/test-runner.py) and prints the case's output unless it passed.
#   test-check.sh <results folder> <case key> <case>    one case
#   test-check.sh <results folder> --exit               the process outside every case
results="$1"
output="$results/output.txt"

# The case's part of the shared output: from its start to its end, or to the end of the process it ran in.
section() {
    awk -v run="[ RUN      ] $1" -v ok="[       OK ] $1 (" -v failed="[  FAILED  ] $1 (" -v skipped="[  SKIPPED ] $1 (" '
        $0 == run { printing = 1 }
        printing { print }
        printing && (index($0, ok) == 1 || index($0, failed) == 1 || index($0, skipped) == 1 || /^\[bx-test-runner\]/) { exit }
    ' "$output"
}

if [ ! -e "$results/done" ]; then
    echo "No shared run of this test program finished (its \"<program>:run\" test did not run or was ended)."
    exit 1
fi

if [ "$2" = "--exit" ]; then
    [ -e "$results/process" ] || exit 0
    cat "$results/process"
    echo "The shared run's output ($output), its end:"
    tail -n 150 "$output"
    exit 1
fi

key="$2"
case="$3"
if [ -e "$results/$key.result" ]; then
    read -r outcome <"$results/$key.result"
    case "$outcome" in
    passed) echo "[       OK ] $case (in the test program's shared run)"; exit 0 ;;
    skipped) section "$case"; exit 0 ;;
    *) section "$case"; exit 1 ;;
    esac
fi
if [ -e "$results/$key.started" ]; then
    section "$case"
    echo "[  FAILED  ] $case: $(cat "$results/$key.ended" 2>/dev/null || echo 'the case did not end')"
    exit 1
fi
echo "[  FAILED  ] $case did not run: the shared run ended before it."
cat "$results/process" 2>/dev/null
exit 1
