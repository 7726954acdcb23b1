/* The sample engine's downloads through the agent. */
#ifndef SAMPLE_DOWNLOAD_QUERIES_H
#define SAMPLE_DOWNLOAD_QUERIES_H

/* Answers the query at args[0] (with its arguments after it) when it is one of these: returns 1, how many
 * arguments it took and whether it failed; 0 for any other query. */
int answerDownloadQuery(int count, char** args, int* consumed, int* failed);

#endif
