"""Read and write ClickHouse's Native format, with a compiled core.

brackwell.native reads and writes streams of Native blocks; `python -m brackwell dump FILE` prints
them. brackwell.common.columns.column.Column reads and writes one column's body, and the modules
beside it hold the pieces it is made of. The package is typed (PEP 561): stubs come with the
compiled modules.
"""
