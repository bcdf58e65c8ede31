// A stand-in that names another DuckDB release: the start-up check's test
// preloads it ahead of the real library.
extern "C" const char* duckdb_library_version() { return "v1.4.4"; }
