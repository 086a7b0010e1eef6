"""Formula folders: the formulas and their COUNTS.tsv.

COUNTS.tsv is tab-separated with a header line naming at least the columns
file, vars, clauses and exact; reference_seconds (a reference counter's time)
and family (a group for the settings tables) are optional.
"""

import csv
import fractions
import os
from dataclasses import dataclass, field
from typing import Dict, List, Optional

REQUIRED_COLUMNS = ("file", "vars", "clauses", "exact")


class ManifestError(Exception):
    """A COUNTS.tsv that is missing or cannot be read as a manifest."""


@dataclass
class Formula:
    file: str                         # name within the folder
    vars: int
    clauses: int
    exact: int                        # the exact model count (a Fraction for a
                                      # weighted count)
    family: str = "all"               # "all" when the row names none
    reference_seconds: Optional[float] = None
    # The row as written, for printing a column exactly as the file has it.
    columns: Dict[str, str] = field(default_factory=dict, repr=False, compare=False)


def exact_value(text):
    """An exact count: a whole number, or N/D for a weighted one."""
    if "/" in text:
        value = fractions.Fraction(text)
        return int(value) if value.denominator == 1 else value
    return int(text)


def manifest_path(folder):
    return os.path.join(folder, "COUNTS.tsv")


def read_manifest(folder):
    """The formulas listed in folder/COUNTS.tsv, in the file's order."""
    path = manifest_path(folder)
    try:
        with open(path, newline="") as f:
            rows = list(csv.DictReader(f, delimiter="\t"))
    except OSError as e:
        raise ManifestError("cannot read %s: %s" % (path, e.strerror or e)) from e
    for name in REQUIRED_COLUMNS:
        if rows and name not in rows[0]:
            raise ManifestError("%s has no column %r" % (path, name))
    formulas: List[Formula] = []
    for row in rows:
        try:
            reference = (row.get("reference_seconds") or "").strip()
            formulas.append(Formula(
                file=row["file"],
                vars=int(row["vars"]),
                clauses=int(row["clauses"]),
                exact=exact_value(row["exact"]),
                family=(row.get("family") or "").strip() or "all",
                reference_seconds=float(reference) if reference else None,
                columns={k: v for k, v in row.items() if k is not None},
            ))
        except (TypeError, ValueError) as e:
            raise ManifestError("%s: bad row for %r" % (path, row.get("file"))) from e
    return formulas
