/* The sample's queries of events, jobs, schedules and telemetry events, and the service engine's watch of
 * job-status events. */
#ifndef SAMPLE_QUERIES_H
#define SAMPLE_QUERIES_H

/* Each answers on standard output; 0 when the query was answered. */
int sampleEventsQuery(void);
int sampleJobsQuery(void);
int sampleSchedulesQuery(void);
/* Enables the named on-demand schedule, so that the agent runs its task once. */
int sampleEnableScheduleQuery(char* name);
int sampleTelemetryQuery(void);
/* Subscribes to framework events and prints each ("framework event: what <n>") until standard input ends. */
int sampleWatchFrameworkEvents(void);

/* Subscribes to job-status events for the life of the process, printing each; 0 when subscribed. */
int sampleWatchJobEvents(void);

#endif
