/*
 * Hands control to keywatch_main, declared in the included header.
 */
#include "keywatch/key_watcher.h"

int main() { keywatch_main(); }
