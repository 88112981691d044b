-- A small shop database for the quickstart: four related tables with primary
-- keys (one composite), unique and secondary indexes, foreign keys, CHECK
-- constraints, defaults, NULLs, real numbers and blobs, and a few thousand
-- rows generated with recursive CTEs so the file is reproducible.
PRAGMA foreign_keys = ON;

CREATE TABLE customers (
  id         INTEGER PRIMARY KEY,
  email      TEXT NOT NULL UNIQUE,
  name       TEXT NOT NULL,
  country    TEXT NOT NULL DEFAULT 'NL',
  created_at TEXT NOT NULL,
  CHECK (length(email) > 3)
);

CREATE TABLE products (
  id          INTEGER PRIMARY KEY,
  sku         TEXT NOT NULL UNIQUE,
  title       TEXT NOT NULL,
  price_cents INTEGER NOT NULL CHECK (price_cents >= 0),
  weight_kg   REAL,
  active      INTEGER NOT NULL DEFAULT 1 CHECK (active IN (0, 1)),
  thumbnail   BLOB
);

CREATE TABLE orders (
  id          INTEGER PRIMARY KEY,
  customer_id INTEGER NOT NULL REFERENCES customers (id),
  status      TEXT NOT NULL CHECK (status IN ('new', 'paid', 'shipped', 'cancelled')),
  ordered_at  TEXT NOT NULL,
  note        TEXT
);
CREATE INDEX idx_orders_customer ON orders (customer_id);
CREATE INDEX idx_orders_status_date ON orders (status, ordered_at);

CREATE TABLE order_items (
  order_id         INTEGER NOT NULL REFERENCES orders (id) ON DELETE CASCADE,
  line_no          INTEGER NOT NULL,
  product_id       INTEGER NOT NULL REFERENCES products (id),
  quantity         INTEGER NOT NULL CHECK (quantity > 0),
  unit_price_cents INTEGER NOT NULL,
  PRIMARY KEY (order_id, line_no)
);
CREATE INDEX idx_order_items_product ON order_items (product_id);

BEGIN;

WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600)
INSERT INTO customers (id, email, name, country, created_at)
SELECT i,
       printf('customer%04d@example.com', i),
       printf('Customer %d', i),
       CASE i % 4 WHEN 0 THEN 'NL' WHEN 1 THEN 'DE' WHEN 2 THEN 'FR' ELSE 'BE' END,
       printf('2025-%02d-%02d %02d:%02d:00', 1 + i % 12, 1 + i % 28, i % 24, i % 60)
FROM n;

WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250)
INSERT INTO products (id, sku, title, price_cents, weight_kg, active, thumbnail)
SELECT i,
       printf('SKU-%05d', i),
       printf('Product %d', i),
       199 + (i * 137) % 9800,
       CASE WHEN i % 5 = 0 THEN NULL ELSE round(0.05 + (i % 40) * 0.25, 2) END,
       CASE WHEN i % 17 = 0 THEN 0 ELSE 1 END,
       CASE WHEN i % 3 = 0 THEN NULL ELSE CAST(printf('thumb-%08X', i * 2654435761 % 4294967296) AS BLOB) END
FROM n;

WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2500)
INSERT INTO orders (id, customer_id, status, ordered_at, note)
SELECT i,
       1 + (i * 7919) % 600,
       CASE i % 10 WHEN 0 THEN 'cancelled' WHEN 1 THEN 'new' WHEN 2 THEN 'new' WHEN 3 THEN 'paid' ELSE 'shipped' END,
       printf('2026-%02d-%02d %02d:%02d:%02d', 1 + i % 12, 1 + i % 28, i % 24, (i * 7) % 60, (i * 13) % 60),
       CASE WHEN i % 9 = 0 THEN printf('gift wrap, order %d', i) END
FROM n;

WITH RECURSIVE lines(order_id, line_no) AS (
  SELECT id, 1 FROM orders
  UNION ALL
  SELECT order_id, line_no + 1 FROM lines WHERE line_no < 1 + (order_id % 3)
)
INSERT INTO order_items (order_id, line_no, product_id, quantity, unit_price_cents)
SELECT l.order_id, l.line_no, p.id, 1 + (l.order_id + l.line_no) % 4, p.price_cents
FROM lines AS l
JOIN products AS p ON p.id = 1 + (l.order_id * 31 + l.line_no * 17) % 250;

COMMIT;
