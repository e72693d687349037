"""Type stubs for tarn_native, the embedded vector database module."""

from collections.abc import Buffer, Callable, Mapping, Sequence
from typing import Any, ClassVar, Final, Protocol, Self, TypeAlias, final

__all__ = [
    "hello",
    "create_and_open",
    "open",
    "create_and_open_status",
    "open_status",
    "destroy",
    "destroy_status",
    "init",
    "get_config",
    "require_module",
    "set_default_jieba_dict_dir",
    "get_default_jieba_dict_dir",
    "load_diskann_plugin",
    "is_diskann_plugin_loaded",
    "is_libaio_available",
    "DISKANN_PLUGIN_OK",
    "DISKANN_PLUGIN_UNSUPPORTED_PLATFORM",
    "DISKANN_PLUGIN_LIBAIO_MISSING",
    "DISKANN_PLUGIN_DLOPEN_FAILED",
    "DataType",
    "MetricType",
    "IndexType",
    "QuantizeType",
    "LogLevel",
    "LogType",
    "InvertIndexParam",
    "FlatIndexParam",
    "HnswIndexParam",
    "IVFIndexParam",
    "HnswQueryParam",
    "IVFQueryParam",
    "FtsIndexParam",
    "FtsQueryParam",
    "DiskAnnIndexParam",
    "DiskAnnQueryParam",
    "VamanaIndexParam",
    "VamanaQueryParam",
    "HnswRabitqIndexParam",
    "HnswRabitqQueryParam",
    "Doc",
    "FieldSchema",
    "VectorSchema",
    "CollectionSchema",
    "CollectionOption",
    "IndexOption",
    "OptimizeOption",
    "AddColumnOption",
    "AlterColumnOption",
    "CollectionStats",
    "StatusCode",
    "Status",
    "StatusWithCollection",
    "StatusWithDocs",
    "StatusWithDoc",
    "StatusWithCount",
    "StatusWithStats",
    "Collection",
    "Fts",
    "Query",
    "VectorQuery",
    "ReRanker",
    "RrfReRanker",
    "WeightedReRanker",
    "CallbackReRanker",
    "DocList",
]

# A JSON-like field value, as documents, filters and init() take them.
_FieldValue: TypeAlias = (
    None | bool | int | float | str | list[_FieldValue] | dict[str, _FieldValue]
)
# A vector on input: dense as a sequence of numbers or a float buffer (numpy
# arrays included), sparse as a mapping of key to weight.
_VectorIn: TypeAlias = Sequence[float] | Buffer | Mapping[str, float]
# A vector on output: dense as a list of floats, sparse as a dict.
_VectorOut: TypeAlias = list[float] | dict[str, float]
# An index parameter map or query parameter extras, as Python sees them.
_ParamMap: TypeAlias = dict[str, Any]

_IndexParam: TypeAlias = (
    InvertIndexParam
    | FlatIndexParam
    | HnswIndexParam
    | IVFIndexParam
    | FtsIndexParam
    | DiskAnnIndexParam
    | VamanaIndexParam
    | HnswRabitqIndexParam
)
_QueryParam: TypeAlias = (
    HnswQueryParam
    | IVFQueryParam
    | FtsQueryParam
    | DiskAnnQueryParam
    | VamanaQueryParam
    | HnswRabitqQueryParam
)

class _Reranks(Protocol):
    def rerank(self, query_results: list[list[Doc]], topn: int, /) -> Sequence[Doc]: ...

# ---- module functions ----------------------------------------------------------

def hello() -> str: ...
def create_and_open(
    path: str,
    schema: CollectionSchema,
    option: CollectionOption | None = None,
    durability_mode: str = "always",
    checkpoint_interval: int = 100,
    max_wal_ops: int | None = None,
    max_wal_bytes: int | None = None,
) -> Collection: ...
def open(
    path: str,
    option: CollectionOption | None = None,
    reload: bool = False,
    durability_mode: str = "always",
    checkpoint_interval: int = 100,
    max_wal_ops: int | None = None,
    max_wal_bytes: int | None = None,
) -> Collection: ...
def create_and_open_status(
    path: str,
    schema: CollectionSchema,
    option: CollectionOption | None = None,
    durability_mode: str = "always",
    checkpoint_interval: int = 100,
    max_wal_ops: int | None = None,
    max_wal_bytes: int | None = None,
) -> StatusWithCollection: ...
def open_status(
    path: str,
    option: CollectionOption | None = None,
    reload: bool = False,
    durability_mode: str = "always",
    checkpoint_interval: int = 100,
    max_wal_ops: int | None = None,
    max_wal_bytes: int | None = None,
) -> StatusWithCollection: ...
def destroy(path: str) -> None: ...
def destroy_status(path: str) -> Status: ...
def init(**kwargs: _FieldValue) -> None: ...
def get_config() -> dict[str, _FieldValue]: ...
def require_module(module_name: str, install_hint: str = "") -> None: ...
def set_default_jieba_dict_dir(path: str) -> None: ...
def get_default_jieba_dict_dir() -> str | None: ...
def load_diskann_plugin(path: str = "") -> int: ...
def is_diskann_plugin_loaded() -> bool: ...
def is_libaio_available() -> bool: ...

# ---- constants -------------------------------------------------------------------

DISKANN_PLUGIN_OK: Final = 0
DISKANN_PLUGIN_UNSUPPORTED_PLATFORM: Final = -1
DISKANN_PLUGIN_LIBAIO_MISSING: Final = -2
DISKANN_PLUGIN_DLOPEN_FAILED: Final = -3

# ---- constant namespaces ---------------------------------------------------------

@final
class DataType:
    UNDEFINED: ClassVar[int]
    BINARY: ClassVar[int]
    STRING: ClassVar[int]
    BOOL: ClassVar[int]
    INT32: ClassVar[int]
    INT64: ClassVar[int]
    UINT32: ClassVar[int]
    UINT64: ClassVar[int]
    FLOAT: ClassVar[int]
    DOUBLE: ClassVar[int]
    VECTOR_FP16: ClassVar[int]
    VECTOR_FP32: ClassVar[int]
    VECTOR_FP64: ClassVar[int]
    VECTOR_INT8: ClassVar[int]
    SPARSE_VECTOR_FP16: ClassVar[int]
    SPARSE_VECTOR_FP32: ClassVar[int]
    ARRAY_INT32: ClassVar[int]
    ARRAY_INT64: ClassVar[int]
    ARRAY_UINT32: ClassVar[int]
    ARRAY_UINT64: ClassVar[int]
    ARRAY_FLOAT: ClassVar[int]
    ARRAY_DOUBLE: ClassVar[int]
    ARRAY_STRING: ClassVar[int]
    ARRAY_BOOL: ClassVar[int]

@final
class MetricType:
    UNDEFINED: ClassVar[int]
    L2: ClassVar[int]
    IP: ClassVar[int]
    COSINE: ClassVar[int]
    MIPSL2: ClassVar[int]

@final
class IndexType:
    UNDEFINED: ClassVar[int]
    HNSW: ClassVar[int]
    IVF: ClassVar[int]
    FLAT: ClassVar[int]
    INVERT: ClassVar[int]
    HNSW_RABITQ: ClassVar[int]
    DISKANN: ClassVar[int]
    VAMANA: ClassVar[int]
    FTS: ClassVar[int]

@final
class QuantizeType:
    UNDEFINED: ClassVar[int]
    FP16: ClassVar[int]
    INT8: ClassVar[int]
    INT4: ClassVar[int]
    RABITQ: ClassVar[int]

@final
class LogLevel:
    DEBUG: ClassVar[int]
    INFO: ClassVar[int]
    WARN: ClassVar[int]
    WARNING: ClassVar[int]
    ERROR: ClassVar[int]
    FATAL: ClassVar[int]

@final
class LogType:
    CONSOLE: ClassVar[int]
    FILE: ClassVar[int]

# ---- index parameters ------------------------------------------------------------

@final
class InvertIndexParam:
    def __new__(cls, enable_range_optimization: bool = False, enable_extended_wildcard: bool = False
    ) -> Self: ...
    @property
    def enable_range_optimization(self) -> bool: ...
    @property
    def enable_extended_wildcard(self) -> bool: ...
    @property
    def type(self) -> int: ...

@final
class FlatIndexParam:
    def __new__(cls, metric_type: int = 2, quantize_type: int = 0) -> Self: ...
    @property
    def metric_type(self) -> int: ...
    @property
    def quantize_type(self) -> int: ...
    @property
    def type(self) -> int: ...

@final
class HnswIndexParam:
    def __new__(cls,
        metric_type: int = 2,
        m: int = 50,
        ef_construction: int = 500,
        quantize_type: int = 0,
        use_contiguous_memory: bool = False,
    ) -> Self: ...
    @property
    def metric_type(self) -> int: ...
    @property
    def m(self) -> int: ...
    @property
    def ef_construction(self) -> int: ...
    @property
    def quantize_type(self) -> int: ...
    @property
    def use_contiguous_memory(self) -> bool: ...
    @property
    def type(self) -> int: ...

@final
class IVFIndexParam:
    def __new__(cls,
        metric_type: int = 2,
        n_list: int = 10,
        n_iters: int = 10,
        use_soar: bool = False,
        quantize_type: int = 0,
    ) -> Self: ...
    @property
    def metric_type(self) -> int: ...
    @property
    def n_list(self) -> int: ...
    @property
    def n_iters(self) -> int: ...
    @property
    def use_soar(self) -> bool: ...
    @property
    def quantize_type(self) -> int: ...
    @property
    def type(self) -> int: ...

@final
class FtsIndexParam:
    def __new__(cls,
        tokenizer_name: str = "standard",
        filters: Sequence[str] = ["lowercase"],
        extra_params: str = "",
    ) -> Self: ...
    @property
    def tokenizer_name(self) -> str: ...
    @property
    def filters(self) -> list[str]: ...
    @property
    def extra_params(self) -> str: ...
    @property
    def type(self) -> int: ...

@final
class DiskAnnIndexParam:
    def __new__(cls,
        metric_type: int = 2,
        max_degree: int = 100,
        list_size: int = 50,
        pq_chunk_num: int = 0,
        quantize_type: int = 0,
    ) -> Self: ...
    @property
    def metric_type(self) -> int: ...
    @property
    def max_degree(self) -> int: ...
    @property
    def list_size(self) -> int: ...
    @property
    def pq_chunk_num(self) -> int: ...
    @property
    def quantize_type(self) -> int: ...
    @property
    def type(self) -> int: ...

@final
class VamanaIndexParam:
    def __new__(cls,
        metric_type: int = 2,
        max_degree: int = 64,
        search_list_size: int = 100,
        alpha: float = 1.2,
        saturate_graph: bool = False,
        use_contiguous_memory: bool = False,
        use_id_map: bool = False,
        quantize_type: int = 0,
    ) -> Self: ...
    @property
    def metric_type(self) -> int: ...
    @property
    def max_degree(self) -> int: ...
    @property
    def search_list_size(self) -> int: ...
    @property
    def alpha(self) -> float: ...
    @property
    def saturate_graph(self) -> bool: ...
    @property
    def use_contiguous_memory(self) -> bool: ...
    @property
    def use_id_map(self) -> bool: ...
    @property
    def quantize_type(self) -> int: ...
    @property
    def type(self) -> int: ...

@final
class HnswRabitqIndexParam:
    def __new__(cls,
        metric_type: int = 2,
        total_bits: int = 7,
        num_clusters: int = 16,
        m: int = 50,
        ef_construction: int = 500,
        sample_count: int = 0,
    ) -> Self: ...
    @property
    def metric_type(self) -> int: ...
    @property
    def total_bits(self) -> int: ...
    @property
    def num_clusters(self) -> int: ...
    @property
    def m(self) -> int: ...
    @property
    def ef_construction(self) -> int: ...
    @property
    def sample_count(self) -> int: ...
    @property
    def quantize_type(self) -> int: ...
    @property
    def type(self) -> int: ...

# ---- query parameters ------------------------------------------------------------

@final
class HnswQueryParam:
    def __new__(cls,
        ef: int = 300,
        radius: float = 0.0,
        is_linear: bool = False,
        is_using_refiner: bool = False,
        extra_params: Mapping[str, int] | None = None,
    ) -> Self: ...
    @property
    def ef(self) -> int: ...
    @property
    def prefetch_offset(self) -> int: ...
    @property
    def prefetch_lines(self) -> int: ...

@final
class IVFQueryParam:
    def __new__(cls,
        nprobe: int = 10,
        is_using_refiner: bool = False,
        radius: float = 0.0,
        is_linear: bool = False,
    ) -> Self: ...
    @property
    def nprobe(self) -> int: ...

@final
class FtsQueryParam:
    def __new__(cls, default_operator: str = "") -> Self: ...
    @property
    def default_operator(self) -> str: ...

@final
class DiskAnnQueryParam:
    def __new__(cls, list_size: int = 300) -> Self: ...
    @property
    def list_size(self) -> int: ...

@final
class VamanaQueryParam:
    def __new__(cls,
        ef_search: int = 200,
        radius: float = 0.0,
        is_linear: bool = False,
        is_using_refiner: bool = False,
        extra_params: Mapping[str, Any] | None = None,
    ) -> Self: ...
    @property
    def ef_search(self) -> int: ...

@final
class HnswRabitqQueryParam:
    def __new__(cls,
        ef: int = 300,
        radius: float = 0.0,
        is_linear: bool = False,
        is_using_refiner: bool = False,
    ) -> Self: ...
    @property
    def ef(self) -> int: ...

# ---- documents and schemas ---------------------------------------------------------

@final
class Doc:
    def __new__(cls,
        id: str,
        score: float | None = None,
        vectors: Mapping[str, _VectorIn] | None = None,
        fields: Mapping[str, _FieldValue] | None = None,
    ) -> Self: ...
    def has_field(self, name: str) -> bool: ...
    def has_vector(self, name: str) -> bool: ...
    def field_names(self) -> list[str]: ...
    def vector_names(self) -> list[str]: ...
    def field(self, name: str) -> _FieldValue: ...
    def vector(self, name: str) -> _VectorOut | None: ...
    @property
    def id(self) -> str: ...
    @property
    def score(self) -> float | None: ...
    @property
    def fields(self) -> dict[str, _FieldValue]: ...
    @property
    def vectors(self) -> dict[str, _VectorOut]: ...

@final
class FieldSchema:
    def __new__(cls,
        name: str,
        data_type: int,
        nullable: bool = False,
        index_param: InvertIndexParam | FtsIndexParam | None = None,
    ) -> Self: ...
    @property
    def name(self) -> str: ...
    @property
    def data_type(self) -> int: ...
    @property
    def nullable(self) -> bool: ...
    @property
    def index_param(self) -> _ParamMap | None: ...

@final
class VectorSchema:
    def __new__(cls,
        name: str,
        data_type: int,
        dimension: int = 0,
        index_param: _IndexParam | None = None,
    ) -> Self: ...
    @property
    def name(self) -> str: ...
    @property
    def data_type(self) -> int: ...
    @property
    def dimension(self) -> int: ...
    @property
    def index_param(self) -> _ParamMap | None: ...

@final
class CollectionSchema:
    def __new__(cls,
        name: str,
        fields: FieldSchema | Sequence[FieldSchema] | None = None,
        vectors: VectorSchema | Sequence[VectorSchema] | None = None,
    ) -> Self: ...
    def field(self, name: str) -> FieldSchema | None: ...
    def vector(self, name: str) -> VectorSchema | None: ...
    @property
    def name(self) -> str: ...
    @property
    def fields(self) -> list[FieldSchema]: ...
    @property
    def vectors(self) -> list[VectorSchema]: ...

# ---- options and statistics --------------------------------------------------------

@final
class CollectionOption:
    def __new__(cls,
        read_only: bool = False,
        enable_mmap: bool = True,
        index_cache_size: int = 0,
        max_doc_id: int = 0,
        segment_num: int = 0,
        latency_mode: bool = False,
    ) -> Self: ...
    @property
    def segment_num(self) -> int: ...
    @property
    def read_only(self) -> bool: ...
    @property
    def enable_mmap(self) -> bool: ...

@final
class IndexOption:
    def __new__(cls, concurrency: int = 0) -> Self: ...
    @property
    def concurrency(self) -> int: ...

@final
class OptimizeOption:
    def __new__(cls,
        concurrency: int = 0,
        compact_docs: bool = False,
        sort_by_id: bool = False,
        prune_orphan_columns: bool = False,
        rebuild_ann_metadata: bool = True,
        checkpoint: bool = True,
    ) -> Self: ...
    @property
    def concurrency(self) -> int: ...
    @property
    def compact_docs(self) -> bool: ...
    @property
    def sort_by_id(self) -> bool: ...
    @property
    def prune_orphan_columns(self) -> bool: ...
    @property
    def rebuild_ann_metadata(self) -> bool: ...
    @property
    def checkpoint(self) -> bool: ...

@final
class AddColumnOption:
    def __new__(cls, concurrency: int = 0) -> Self: ...
    @property
    def concurrency(self) -> int: ...

@final
class AlterColumnOption:
    def __new__(cls, concurrency: int = 0) -> Self: ...
    @property
    def concurrency(self) -> int: ...

@final
class CollectionStats:
    @property
    def collection_name(self) -> str: ...
    @property
    def doc_count(self) -> int: ...
    @property
    def read_only(self) -> bool: ...
    @property
    def wal_active_seq(self) -> int: ...
    @property
    def wal_checkpoint_seq(self) -> int: ...
    @property
    def wal_ops_since_checkpoint(self) -> int: ...
    @property
    def wal_bytes_since_checkpoint(self) -> int: ...
    @property
    def indexed_field_count(self) -> int: ...
    @property
    def ivf_index_count(self) -> int: ...
    @property
    def hnsw_index_count(self) -> int: ...
    @property
    def ivf_centroid_count(self) -> int: ...
    @property
    def ivf_posting_count(self) -> int: ...
    @property
    def hnsw_graph_node_count(self) -> int: ...
    @property
    def hnsw_graph_edge_count(self) -> int: ...
    @property
    def query_count(self) -> int: ...
    @property
    def fts_query_count(self) -> int: ...
    @property
    def ann_hnsw_query_count(self) -> int: ...
    @property
    def ann_ivf_query_count(self) -> int: ...
    @property
    def ann_linear_query_count(self) -> int: ...
    @property
    def ann_queries_with_filter_count(self) -> int: ...
    @property
    def ann_queries_with_radius_count(self) -> int: ...
    @property
    def ann_queries_with_refiner_count(self) -> int: ...
    @property
    def ann_prefetch_query_count(self) -> int: ...
    @property
    def ann_candidates_scanned_total(self) -> int: ...
    @property
    def ann_candidates_scanned_max(self) -> int: ...
    @property
    def ann_recent_window_size(self) -> int: ...
    @property
    def ann_recent_candidates_avg(self) -> int: ...
    @property
    def ann_recent_candidates_max(self) -> int: ...
    @property
    def ann_hnsw_recent_candidates_avg(self) -> int: ...
    @property
    def ann_hnsw_recent_candidates_max(self) -> int: ...
    @property
    def ann_ivf_recent_candidates_avg(self) -> int: ...
    @property
    def ann_ivf_recent_candidates_max(self) -> int: ...
    @property
    def ann_linear_recent_candidates_avg(self) -> int: ...
    @property
    def ann_linear_recent_candidates_max(self) -> int: ...
    @property
    def diskann_index_count(self) -> int: ...
    @property
    def ann_diskann_query_count(self) -> int: ...
    @property
    def ann_diskann_recent_candidates_avg(self) -> int: ...
    @property
    def ann_diskann_recent_candidates_max(self) -> int: ...

# ---- statuses ------------------------------------------------------------------------

@final
class StatusCode:
    OK: ClassVar[int]
    NOT_FOUND: ClassVar[int]
    ALREADY_EXISTS: ClassVar[int]
    INVALID_ARGUMENT: ClassVar[int]
    PERMISSION_DENIED: ClassVar[int]
    FAILED_PRECONDITION: ClassVar[int]
    RESOURCE_EXHAUSTED: ClassVar[int]
    UNAVAILABLE: ClassVar[int]
    INTERNAL_ERROR: ClassVar[int]
    INTERNAL: ClassVar[int]
    NOT_SUPPORTED: ClassVar[int]
    UNKNOWN: ClassVar[int]

@final
class Status:
    def __new__(cls, code: int = 0, message: str = "") -> Self: ...
    def ok(self) -> bool: ...
    @property
    def code(self) -> int: ...
    @property
    def message(self) -> str: ...

@final
class StatusWithCollection:
    @property
    def status(self) -> Status: ...
    @property
    def collection(self) -> Collection | None: ...

@final
class StatusWithDocs:
    @property
    def status(self) -> Status: ...
    @property
    def docs(self) -> list[Doc]: ...

@final
class StatusWithDoc:
    @property
    def status(self) -> Status: ...
    @property
    def doc(self) -> Doc | None: ...

@final
class StatusWithCount:
    @property
    def status(self) -> Status: ...
    @property
    def count(self) -> int: ...

@final
class StatusWithStats:
    @property
    def status(self) -> Status: ...
    @property
    def stats(self) -> CollectionStats | None: ...

# ---- the collection handle -----------------------------------------------------------

@final
class Collection:
    def insert(self, docs: Sequence[Doc]) -> Status: ...
    def insert_status(self, docs: Sequence[Doc]) -> Status: ...
    def upsert(self, docs: Sequence[Doc]) -> Status: ...
    def upsert_status(self, docs: Sequence[Doc]) -> Status: ...
    def update(self, docs: Sequence[Doc]) -> Status: ...
    def update_status(self, docs: Sequence[Doc]) -> Status: ...
    def delete(self, ids: Sequence[str]) -> Status: ...
    def delete_status(self, ids: Sequence[str]) -> Status: ...
    def flush(self) -> None: ...
    def flush_status(self) -> Status: ...
    def get(self, id: str) -> Doc | None: ...
    def get_status(self, id: str) -> StatusWithDoc: ...
    def set_index_option(self, option: IndexOption) -> None: ...
    def set_index_option_status(self, option: IndexOption) -> Status: ...
    def create_index(
        self, field_name: str, index_param: _IndexParam, option: IndexOption | None = None
    ) -> None: ...
    def create_index_status(
        self, field_name: str, index_param: _IndexParam, option: IndexOption | None = None
    ) -> Status: ...
    def optimize(self, option: OptimizeOption) -> None: ...
    def optimize_status(self, option: OptimizeOption) -> Status: ...
    def add_column(
        self,
        field_schema: FieldSchema | VectorSchema,
        expression: str = "",
        option: AddColumnOption | None = None,
    ) -> None: ...
    def add_column_status(
        self,
        field_schema: FieldSchema | VectorSchema,
        expression: str = "",
        option: AddColumnOption | None = None,
    ) -> Status: ...
    def alter_column(
        self,
        old_name: str,
        new_name: str | None = None,
        field_schema: FieldSchema | VectorSchema | None = None,
        option: AlterColumnOption | None = None,
    ) -> None: ...
    def alter_column_status(
        self,
        old_name: str,
        new_name: str | None = None,
        field_schema: FieldSchema | VectorSchema | None = None,
        option: AlterColumnOption | None = None,
    ) -> Status: ...
    def count(self) -> int: ...
    def count_status(self) -> StatusWithCount: ...
    def collect_stats(self) -> CollectionStats: ...
    def stats_status(self) -> StatusWithStats: ...
    def query(
        self,
        queries: Query | Sequence[Query] | None = None,
        *,
        vectors: Query | Sequence[Query] | None = None,
        topk: int = 10,
        filter: str | None = None,
        include_vector: bool = False,
        output_fields: Sequence[str] | None = None,
        reranker: ReRanker | _Reranks | None = None,
    ) -> list[Doc]: ...
    def query_status(
        self,
        queries: Query | Sequence[Query] | None = None,
        *,
        vectors: Query | Sequence[Query] | None = None,
        topk: int = 10,
        filter: str | None = None,
        include_vector: bool = False,
        output_fields: Sequence[str] | None = None,
        reranker: ReRanker | _Reranks | None = None,
    ) -> StatusWithDocs: ...
    def GroupByQuery(
        self,
        queries: Query | Sequence[Query] | None = None,
        *,
        vectors: Query | Sequence[Query] | None = None,
        group_field: str,
        group_topk: int = 3,
        max_groups: int = 0,
        filter: str | None = None,
        include_vector: bool = False,
        output_fields: Sequence[str] | None = None,
    ) -> dict[str, list[Doc]]: ...
    def fetch(
        self,
        ids: Sequence[str],
        *,
        output_fields: Sequence[str] | None = None,
        include_vector: bool = True,
    ) -> dict[str, Doc]: ...
    def delete_by_filter(self, filter: str) -> None: ...
    def delete_by_filter_status(self, filter: str) -> StatusWithCount: ...
    def drop_index(self, field_name: str) -> None: ...
    def drop_index_status(self, field_name: str) -> Status: ...
    def drop_column(self, field_name: str) -> None: ...
    def drop_column_status(self, field_name: str) -> Status: ...
    def destroy(self) -> None: ...
    def destroy_status(self) -> Status: ...
    @property
    def path(self) -> str: ...
    @property
    def option(self) -> CollectionOption: ...
    @property
    def schema(self) -> CollectionSchema: ...
    @property
    def stats(self) -> CollectionStats: ...

# ---- queries -------------------------------------------------------------------------

@final
class Fts:
    def __new__(cls, query_string: str | None = None, match_string: str | None = None) -> Self: ...
    @property
    def query_string(self) -> str | None: ...
    @property
    def match_string(self) -> str | None: ...

@final
class Query:
    def __new__(cls,
        field_name: str,
        id: str | None = None,
        vector: Sequence[float] | Buffer | None = None,
        sparse_vector: Mapping[str, float] | None = None,
        param: _QueryParam | None = None,
        fts: Fts | None = None,
        filter: Mapping[str, _FieldValue] | None = None,
        filter_expr: str | None = None,
    ) -> Self: ...
    def has_id(self) -> bool: ...
    def has_vector(self) -> bool: ...
    def has_fts(self) -> bool: ...
    def _validate(self) -> None: ...
    @property
    def field_name(self) -> str: ...
    @property
    def id(self) -> str | None: ...
    @property
    def vector(self) -> list[float] | None: ...
    @property
    def sparse_vector(self) -> dict[str, float] | None: ...
    @property
    def filter_expr(self) -> str | None: ...

@final
class VectorQuery:
    def __new__(cls, field_name: str, id: str | None = None, vector: Sequence[float] | Buffer | None = None
    ) -> Self: ...

# ---- rerankers -----------------------------------------------------------------------

class ReRanker:
    def __new__(cls) -> Self: ...

@final
class RrfReRanker(ReRanker):
    def __new__(cls, rank_constant: int = 60) -> Self: ...
    def rerank(
        self,
        query_results: Sequence[Sequence[Doc]],
        topn: int = 10,
        *,
        fields: Sequence[str] | None = None,
    ) -> list[Doc]: ...
    @property
    def rank_constant(self) -> int: ...

@final
class WeightedReRanker(ReRanker):
    def __new__(cls, weights: Sequence[float]) -> Self: ...
    def rerank(
        self,
        query_results: Sequence[Sequence[Doc]],
        topn: int = 10,
        *,
        fields: Sequence[str] | None = None,
    ) -> list[Doc]: ...
    @property
    def weights(self) -> list[float]: ...

@final
class CallbackReRanker(ReRanker):
    def __new__(cls, callback: Callable[[list[list[Doc]], list[str] | None, int], Any]
    ) -> Self: ...
    def rerank(
        self,
        query_results: Sequence[Sequence[Doc]],
        topn: int = 10,
        *,
        fields: Sequence[str] | None = None,
    ) -> Any: ...

DocList: TypeAlias = list[Doc]

class PanicException(BaseException):
    """Raised when tarn_native fails internally."""
