// How many of the component's own threads are alive: the lifecycle tests check that Close and the
// last Release leave none behind.
#ifndef KVXCPS_TESTS_COMPONENT_SUPPORT_COMPONENT_THREADS_H
#define KVXCPS_TESTS_COMPONENT_SUPPORT_COMPONENT_THREADS_H

namespace kvx::test {

// The threads of this process whose names begin with "kvx-" (the runtime names its threads so).
int ComponentThreads();

}  // namespace kvx::test

#endif  // KVXCPS_TESTS_COMPONENT_SUPPORT_COMPONENT_THREADS_H
