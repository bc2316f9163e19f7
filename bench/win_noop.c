// A Windows program that does nothing: the floor for starting a program under Wine. Built with
// -DASK_SCREEN it asks user32 for the screen's width and nothing else: the floor for a program
// that touches the desktop at all.
#ifdef ASK_SCREEN
#include <windows.h>
int main(void) { return GetSystemMetrics(SM_CXSCREEN) > 0 ? 0 : 1; }
#else
int main(void) { return 0; }
#endif
