import gc
import os
import shutil

import pytest

import tarn_native as tn

DIM = 4


@pytest.fixture
def col_path(tmp_path):
    """A fresh collection directory; its registry entries are dropped afterwards."""
    path = str(tmp_path / "col")
    yield path
    gc.collect()
    destroy_planted(path)


def destroy_planted(path):
    """destroy, after taking out what a test planted that a collection never
    writes (destroy refuses a directory holding it)."""
    index = os.path.join(path, "index")
    if os.path.islink(index) or os.path.isfile(index):
        os.remove(index)
    elif os.path.isdir(index):
        for name in os.listdir(index):
            entry = os.path.join(index, name)
            if not name.endswith((".diskann", ".diskann.tmp")) or not os.path.isfile(entry) \
                    or os.path.islink(entry):
                shutil.rmtree(entry) if os.path.isdir(entry) and not os.path.islink(entry) \
                    else os.remove(entry)
    tn.destroy(path)


@pytest.fixture
def schema():
    return tn.CollectionSchema(
        "test",
        fields=[
            tn.FieldSchema("title", tn.DataType.STRING),
            tn.FieldSchema("n", tn.DataType.INT64),
        ],
        vectors=[tn.VectorSchema("emb", tn.DataType.VECTOR_FP32, dimension=DIM)],
    )


@pytest.fixture
def make_docs():
    """make_docs(prefix, count) -> documents f"{prefix}{i}" with n=i and a vector."""

    def make(prefix, count, start=0):
        return [
            tn.Doc(
                f"{prefix}{i}",
                vectors={"emb": [float(i), 1.0, 2.0, 3.0]},
                fields={"title": f"t{i}", "n": i},
            )
            for i in range(start, start + count)
        ]

    return make


@pytest.fixture
def col(col_path, schema):
    return tn.create_and_open(col_path, schema)
