-- Generated benchmark data: a main table of mixed kinds with a key, indexes and a
-- foreign key, a table without a key, and a table of 1-8 KB blobs.
-- The row count comes from the parameter table `n` created by the caller.
PRAGMA journal_mode = OFF;
PRAGMA synchronous = OFF;
CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT NOT NULL, region TEXT);
CREATE TABLE orders (
  id INTEGER PRIMARY KEY,
  customer_id INTEGER NOT NULL REFERENCES customers (id),
  quantity INTEGER NOT NULL,
  amount REAL,
  ratio REAL,
  code TEXT NOT NULL,
  note TEXT,
  payload BLOB,
  created_at TIMESTAMP,
  flags INTEGER
);
CREATE INDEX idx_orders_customer ON orders (customer_id);
CREATE INDEX idx_orders_created ON orders (created_at);
CREATE TABLE events (kind TEXT, value INTEGER, happened_at TIMESTAMP);
CREATE TABLE attachments (id INTEGER PRIMARY KEY, body BLOB NOT NULL);

WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 1000)
INSERT INTO customers SELECT i, 'customer ' || i, CASE i % 4 WHEN 0 THEN 'north' WHEN 1 THEN 'south' WHEN 2 THEN 'east' ELSE NULL END FROM c;

WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < (SELECT v FROM n))
INSERT INTO orders SELECT i, 1 + i % 1000, i % 97, i * 0.25, 1.0 / i, 'C' || (i % 100000),
  CASE WHEN i % 3 = 0 THEN NULL ELSE printf('%.*c', 60 + i % 200, 'x') END,
  randomblob(16), datetime(1700000000 + i, 'unixepoch'), i % 2 FROM c;

WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < (SELECT v FROM n) / 5)
INSERT INTO events SELECT 'kind' || (i % 7), i, datetime(1700000000 + i, 'unixepoch') FROM c;

WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < (SELECT v FROM n) / 100)
INSERT INTO attachments SELECT i, randomblob(1024 + abs(random()) % 7168) FROM c;
DROP TABLE n;
