/*
 * Hands the whole process to velt::app::run.
 */
#include "app/run.hpp"

int main() { velt::app::run(); }
