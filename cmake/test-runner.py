#!/usr/bin/env python3
"""Runs the shared cases of one test program in one process (the "<program>:run" CTest test).

The program leaves "<case>.started" and "<case>.result" in the results folder (tests/support/TestMain.cpp);
each case's CTest test reads its own (cmake/test-check.sh). A case that runs longer than the case
time-out is ended with the process; a case the process ended in (a crash, a sanitizer's report, an
exit) gets that as its outcome ("<case>.ended"). The cases not yet started then run in a new process: no
case runs twice. What went wrong outside every case (a leak found at exit, no orderly end) is written to
"process", which "<program>:exit" reports. Exits 0 whenever it could run the program: the outcomes are
the cases' tests' to report.
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import time


def describe(status):
    if status < 0:
        try:
            return f"ended by signal {-status} ({signal.Signals(-status).name})"
        except ValueError:
            return f"ended by signal {-status}"
    return f"exited with status {status}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--results", required=True)
    parser.add_argument("--cases", required=True)
    parser.add_argument("--case-timeout", type=float, default=120)
    parser.add_argument("--end-timeout", type=float, default=120)
    args = parser.parse_args()

    with open(args.cases) as f:
        cases = [line for line in f.read().splitlines() if line]
    results = args.results
    shutil.rmtree(results, ignore_errors=True)
    os.makedirs(results)
    keys = {case: case.replace("/", "+") for case in cases}

    def has(case, suffix):
        return os.path.exists(os.path.join(results, keys[case] + suffix))

    def note(name, text):
        with open(os.path.join(results, name), "a") as f:
            f.write(text.rstrip("\n") + "\n")

    output_path = os.path.join(results, "output.txt")
    remaining = list(cases)
    runs = 0
    while remaining:
        runs += 1
        with open(output_path, "ab") as output:
            output.write(f"[bx-test-runner] run {runs}: {len(remaining)} cases\n".encode())
            output.flush()
            # Its own session, so that a time-out ends what the cases started as well.
            process = subprocess.Popen(
                [args.program, f"--bx-case-results={results}", "--gtest_filter=" + ":".join(remaining)],
                stdout=output, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True)
            verdict = None
            current = None
            last_end = time.monotonic()
            position = 0  # cases run in the order given; those before `position` have ended
            while process.poll() is None:
                time.sleep(0.2)
                while position < len(remaining) and has(remaining[position], ".result"):
                    position += 1
                    last_end = time.monotonic()
                current = None
                if position < len(remaining) and not has(remaining[position], ".started"):
                    # Between two cases, or the program ran them in another order than listed.
                    current = next((c for c in remaining[position:] if has(c, ".started") and not has(c, ".result")),
                                   None)
                elif position < len(remaining):
                    current = remaining[position]
                if current:
                    started = os.path.getmtime(os.path.join(results, keys[current] + ".started"))
                    if time.time() - started > args.case_timeout:
                        verdict = f"timed out: the case ran longer than {args.case_timeout:.0f} s"
                elif position >= len(remaining) and time.monotonic() - last_end > args.end_timeout:
                    verdict = f"timed out: the program did not end within {args.end_timeout:.0f} s of its last case"
                if verdict:
                    try:
                        os.killpg(process.pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                    break
            status = process.wait()
            output.write(f"[bx-test-runner] run {runs} {verdict or describe(status)}\n".encode())

        ended = [case for case in remaining if has(case, ".result")]
        crashed = [case for case in remaining if has(case, ".started") and not has(case, ".result")]
        for case in crashed:
            note(keys[case] + ".ended", verdict or f"the test program {describe(status)} while this case ran")
        if not crashed:
            failed = any(open(os.path.join(results, keys[c] + ".result")).read().startswith("failed") for c in ended)
            # GoogleTest's own status is 1 when a case failed; anything else outside a case is the program's.
            if verdict or not (status == 0 or (status == 1 and failed)):
                note("process", f"run {runs}: the test program {verdict or describe(status)} outside every case")
        if not ended and not crashed:
            # Nothing started: the program cannot run its cases.
            note("process", f"run {runs}: the test program {describe(status)} before any of its {len(remaining)} cases")
            break
        remaining = [case for case in remaining if not has(case, ".started")]
    note("done", f"{runs} runs")
    return 0


if __name__ == "__main__":
    sys.exit(main())
