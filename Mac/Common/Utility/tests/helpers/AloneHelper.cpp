// Answers "1" or "0" (RunningProcesses::amIAlone) for every line read from standard input; ends with it.
#include "Mac/Common/Utility/RunningProcesses.h"

#include <cstdio>

int main() {
    int c;
    while ((c = std::getchar()) != EOF) {
        if (c != '\n')
            continue;
        std::printf("%d\n", RunningProcesses::amIAlone() ? 1 : 0);
        std::fflush(stdout);
    }
    return 0;
}
