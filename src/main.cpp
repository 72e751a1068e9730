#include "lib.hpp"

int main() { velt::run(); }
