// Opens a telemetry file read-write through DuckDB, as the game does while it
// records, writes one more row, says "ready" on standard output and keeps the
// file open until its standard input closes.

#include <duckdb.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    duckdb_database db = nullptr;
    duckdb_connection con = nullptr;
    if (duckdb_open(argv[1], &db) == DuckDBError || duckdb_connect(db, &con) == DuckDBError) {
        std::puts("failed");
        return 1;
    }
    duckdb_result result;
    const duckdb_state wrote =
        duckdb_query(con, "CREATE TABLE IF NOT EXISTS \"Recording\"(value DOUBLE); INSERT INTO \"Recording\" VALUES (1)", &result);
    duckdb_destroy_result(&result);
    std::puts(wrote == DuckDBSuccess ? "ready" : "failed");
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    duckdb_disconnect(&con);
    duckdb_close(&db);
    return 0;
}
