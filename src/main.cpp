#include "app/application.hpp"

int main() { velt::run(); }
