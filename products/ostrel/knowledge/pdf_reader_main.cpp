// The PDF reader program that the knowledge service runs per document.
#include "products/ostrel/knowledge/pdf_child.h"

#ifdef __SANITIZE_ADDRESS__
// The reader starts with an empty environment, so the leak checker cannot be
// given testing/lsan.supp; fontconfig keeps its parsed configuration.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
#endif

int main(int argc, char** argv) { return vantri::ostrel::knowledge::RunPDFReader(argc, argv); }
