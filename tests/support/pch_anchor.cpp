// Compiles the tests' shared precompiled header; holds nothing else.
