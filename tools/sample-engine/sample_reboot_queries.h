/* The sample engine's reboot locks and reboot requests. */
#ifndef SAMPLE_REBOOT_QUERIES_H
#define SAMPLE_REBOOT_QUERIES_H

/* Answers the query at args[0] (with its argument after it) when it is "prevent-lock <seconds>",
 * "control-lock <seconds>" or "reboot <reason>": returns 1, how many arguments it took and whether it
 * failed; 0 for any other query. */
int answerRebootQuery(int count, char** args, int* consumed, int* failed);

#endif
