"""tarn in a minute: create a collection, write documents, read them back,
make a checkpoint and reopen the collection from disk."""
import shutil
import tempfile

import tarn_native as tn

root = tempfile.mkdtemp(prefix="tarn-quickstart-")
path = f"{root}/movies"

schema = tn.CollectionSchema(
    "movies",
    fields=[
        tn.FieldSchema("title", tn.DataType.STRING),
        tn.FieldSchema("year", tn.DataType.INT32),
    ],
    vectors=[tn.VectorSchema("embedding", tn.DataType.VECTOR_FP32, dimension=4)],
)
col = tn.create_and_open(path, schema)

status = col.insert([
    tn.Doc("m1", vectors={"embedding": [0.1, 0.2, 0.3, 0.4]}, fields={"title": "Alien", "year": 1979}),
    tn.Doc("m2", vectors={"embedding": [0.4, 0.3, 0.2, 0.1]}, fields={"title": "Heat", "year": 1995}),
    tn.Doc("m3", vectors={"embedding": [0.0, 1.0, 0.0, 1.0]}, fields={"title": "Up", "year": 2009}),
])
print("insert:", status.ok(), "count:", col.count())

m1 = col.get("m1")  # None for an id that is not stored
assert m1 is not None
print("get m1:", m1.fields)
print("fetch titles:", {k: d.field("title") for k, d in col.fetch(["m2", "m3", "zz"], output_fields=["title"]).items()})

# Writes of the wrong dimension are refused before anything is logged.
bad = col.insert([tn.Doc("m4", vectors={"embedding": [1.0, 2.0]})])
print("bad insert:", bad.code, bad.message)

# Similarity search: an HNSW graph over the vectors, a filter on the fields.
col.create_index("embedding", tn.HnswIndexParam(metric_type=tn.MetricType.L2, m=16))
for doc in col.query(tn.Query("embedding", vector=[0.1, 0.2, 0.3, 0.35]), topk=2, filter="year < 2000"):
    print("hit:", doc.id, f"{doc.score:.4f}", doc.field("title"))

col.delete(["m2"])
col.update([tn.Doc("m3", fields={"year": 2010})])
col.flush()  # checkpoint: snapshot files rewritten, log segments retired
del col

col = tn.open(path, reload=True)  # load from disk
m3 = col.get("m3")
assert m3 is not None
print("after reopen:", col.count(), "documents;", "m3 year =", m3.field("year"))
print(col.get("m1"))

del col
tn.destroy(path)
shutil.rmtree(root, ignore_errors=True)
