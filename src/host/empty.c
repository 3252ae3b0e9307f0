/* The shared library is made of the layer archives; CMake needs one source of its own. */
