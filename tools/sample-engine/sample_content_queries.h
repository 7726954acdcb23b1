/* The sample engine's query of managed content. */
#ifndef SAMPLE_CONTENT_QUERIES_H
#define SAMPLE_CONTENT_QUERIES_H

/* Answers "content <id>" at args[0]: returns 1, how many arguments it took and whether it failed; 0 for any
 * other query. */
int answerContentQuery(int count, char** args, int* consumed, int* failed);

#endif
