#include "app/cli.h"

int main(int argc, char** argv) { return tinkerholt::run(argc, argv); }
