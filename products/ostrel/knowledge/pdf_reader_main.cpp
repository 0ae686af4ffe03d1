// The PDF reader program that the knowledge service runs per document.
#include "products/ostrel/knowledge/pdf_child.h"

int main(int argc, char** argv) { return vantri::ostrel::knowledge::RunPDFReader(argc, argv); }
