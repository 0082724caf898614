// Named points where a test holds counter_cli, to put the steps of two
// commands in the order it wants without timing them: where the variable
// COUNTER_CLI_HOLD_DIR names a folder that holds a FIFO of the point's name,
// the tool waits there until the test has opened that FIFO for writing and
// closed it again. Without the variable (or the FIFO) a point costs one
// look at the environment.
// Threads: any; no state.
#pragma once

void HoldPoint(const char* point);
