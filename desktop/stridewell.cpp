// The executable: everything it does is the application's own entry point.

#include "stridewell_app/main.hpp"

int main() { stridewell_app::main(); }
