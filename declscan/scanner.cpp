// scanner.cpp: placeholder until the scanner lands.
