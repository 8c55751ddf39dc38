// SPDX-License-Identifier: MIT
#include "app/app.h"

int main(int argc, char** argv) { return brindlex::app::run(argc, argv); }
