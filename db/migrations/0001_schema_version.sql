-- The table that records which migrations a database has had. Databases made before it have every table of
-- their release; db/schema.sql, which scripts/migrate applies after the migrations, adds what they lack.
CREATE TABLE IF NOT EXISTS schema_version (
    version     integer PRIMARY KEY,
    name        text NOT NULL,
    applied_at  timestamptz NOT NULL DEFAULT now()
);
