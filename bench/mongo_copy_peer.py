#!/usr/bin/python3
"""The peer of bench/mongo_migrate.sh: a copy of one MongoDB collection into
PostgreSQL as one would write it by hand, one cursor then COPY.

  mongo_copy_peer.py MONGO_URL COLLECTION PLAN_JSON PG_URL

One cursor reads the collection in _id order (batches of 1000 documents); each
document is placed into the columns of the plan tavrin saved for it (PLAN_JSON,
the body of GET .../schema-plan): a field planned direct as its value, one
planned as_jsonb as its JSON, an array planned child_table as rows of the child
table (the parent's _id, the element's position, the element's fields), and
every key without a plan row into _extra. Rows go into COPY ... FROM STDIN in
text form, one COPY per table for every 10,000 documents, in one transaction.
The tables must exist on the target with the columns tavrin gave them (the
benchmark makes them from tavrin's own copy), without keys: the script adds
nothing but rows. Prints one JSON line: documents and rows written per table.

Debian's python3-pymongo and python3-psycopg2 (scripts/deps).
"""
import base64
import datetime
import io
import json
import math
import sys

import bson
import psycopg2
import pymongo

FLUSH_DOCS = 10000


def jsonable(v):
    if isinstance(v, dict):
        return {k: jsonable(x) for k, x in v.items()}
    if isinstance(v, list):
        return [jsonable(x) for x in v]
    if isinstance(v, datetime.datetime):
        return v.isoformat(timespec="milliseconds") + "Z"
    if isinstance(v, (bson.ObjectId, bson.Decimal128)):
        return str(v)
    if isinstance(v, bytes):
        return base64.b64encode(v).decode()
    if isinstance(v, bson.Int64):
        return int(v)
    return v


def copy_text(v, as_json):
    """The COPY text of one value."""
    if v is None:
        return "\\N"
    if as_json:
        s = json.dumps(jsonable(v), separators=(",", ":"), sort_keys=True)
    elif isinstance(v, bool):
        return "t" if v else "f"
    elif isinstance(v, float):
        return "NaN" if math.isnan(v) else repr(v)
    elif isinstance(v, int):
        return str(v)
    elif isinstance(v, datetime.datetime):
        return v.isoformat() + "+00:00"
    elif isinstance(v, bytes):
        return "\\\\x" + v.hex()
    elif isinstance(v, (dict, list)):
        s = json.dumps(jsonable(v), separators=(",", ":"), sort_keys=True)
    else:
        s = str(v)
    return s.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n").replace("\r", "\\r")


class Table:
    """The rows of one target table, and how a document (or an element) fills them."""

    def __init__(self, name, columns, fields, prefix):
        self.name = name
        self.columns = columns  # target column names, in order
        self.fields = fields  # field path relative to the document or element -> (column, strategy)
        self.prefix = prefix
        self.buf = io.StringIO()
        self.rows = 0

    def row(self, keyed, value):
        """Appends one row: `keyed` are the leading key values, `value` the document or element."""
        out = {}
        extra = {}
        if isinstance(value, dict):
            for k, v in value.items():
                placed = self.fields.get(k)
                if placed is None:
                    extra[k] = v
                elif placed[1] in ("direct", "as_jsonb"):
                    out[placed[0]] = copy_text(v, placed[1] == "as_jsonb")
        else:
            placed = self.fields.get("[]")
            if placed:
                out[placed[0]] = copy_text(value, placed[1] == "as_jsonb")
            else:
                extra["[]"] = value
        if extra:
            out["_extra"] = copy_text(extra, True)
        cells = list(keyed) + [out.get(c, "\\N") for c in self.columns[len(keyed):]]
        self.buf.write("\t".join(cells))
        self.buf.write("\n")
        self.rows += 1

    def flush(self, cur):
        if self.buf.tell() == 0:
            return
        self.buf.seek(0)
        cols = ", ".join('"%s"' % c for c in self.columns)
        cur.copy_expert('COPY "%s" (%s) FROM STDIN' % (self.name, cols), self.buf)
        self.buf = io.StringIO()


def main():
    mongo_url, collection, plan_path, pg_url = sys.argv[1:5]
    plan = json.load(open(plan_path))[collection]
    conn = psycopg2.connect(pg_url)
    cur = conn.cursor()

    def columns_of(table):
        cur.execute("SELECT column_name FROM information_schema.columns WHERE table_name = %s ORDER BY ordinal_position",
                    (table,))
        return [r[0] for r in cur.fetchall()]

    top = {}
    children = {}  # array field -> Table
    for r in plan:
        path, strategy = r["field_name"], r["strategy"]
        if "." in path:
            continue
        top[path] = (r["pg_column"], strategy)
        if strategy == "child_table":
            name = collection + "_" + r["pg_column"]
            fields = {}
            for c in plan:
                p = c["field_name"]
                if p == path + ".[]":
                    fields["[]"] = (c["pg_column"], c["strategy"])
                elif p.startswith(path + ".[].") and "." not in p[len(path) + 4:]:
                    fields[p[len(path) + 4:]] = (c["pg_column"], c["strategy"])
            children[path] = Table(name, columns_of(name), fields, path)
    parent = Table(collection, columns_of(collection), top, "")

    docs = 0
    client = pymongo.MongoClient(mongo_url)
    for doc in client.get_default_database()[collection].find({}, sort=[("_id", 1)], batch_size=1000):
        rest = {k: v for k, v in doc.items() if k not in children}
        parent.row([], rest)
        key = copy_text(doc["_id"], False)
        for field, table in children.items():
            value = doc.get(field)
            if isinstance(value, list):
                for i, element in enumerate(value):
                    table.row([key, str(i)], element)
        docs += 1
        if docs % FLUSH_DOCS == 0:
            for t in [parent] + list(children.values()):
                t.flush(cur)
    for t in [parent] + list(children.values()):
        t.flush(cur)
    conn.commit()
    print(json.dumps({"documents": docs, "rows": {t.name: t.rows for t in [parent] + list(children.values())}}))


if __name__ == "__main__":
    main()
