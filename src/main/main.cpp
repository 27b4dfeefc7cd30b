// Process entry: stays thin; start-up lives in the application shell.
#include "app/shell.h"

int main(int argc, char** argv) { return voxella::app::run(argc, argv); }
