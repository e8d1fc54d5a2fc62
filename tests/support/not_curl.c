/* Built as libcurl.so.4, a shared library with none of curl's functions:
   tests put its folder first on LD_LIBRARY_PATH so that a program opens
   it instead of the real libcurl, as on a machine whose libcurl cannot be
   used. */
int tolvo_not_curl(void) { return 0; }
