#pragma once
// Whether another instance of this program runs.
class RunningProcesses {
public:
    // True when exactly one running process has an executable path equal to this program's first
    // command-line argument (so a program started through a relative path or a link never is alone).
    // False when the process list cannot be read.
    static bool amIAlone();
};
