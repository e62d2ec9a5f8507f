/*
 * For tests that run the program's functions many times in one process. The program itself
 * never calls these: one run is one process, and its statics start as they should.
 */
#ifndef KELVARA_TEST_HOOKS_H
#define KELVARA_TEST_HOOKS_H

/*
 * The report's statics as the program starts: empty collated lists, no memory heading yet, no
 * drain seen, the board walk at its first board (displayResourceInfo.cc).
 */
void resetReportState(void);

#endif
