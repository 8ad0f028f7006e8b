/*
 * Entry point: hands over to chargescreen_main, which never returns.
 */
#include "chargescreen/main_loop.h"

int main() { chargescreen_main(); }
