// Transvue3: the main program.
#include "tv3app/application.h"

int main(int argc, char** argv) {
  return tv3app::RunApplication(argc, argv);
}
