/*
 * kelvara's entry point. The run itself is main() in kelvara.cc, compiled as kelvaraMain so that
 * the tests can run it in-process too.
 */
#include "kelvara.h"

int
main(int argc, char **argv)
{
	return (kelvaraMain(argc, argv));
}
