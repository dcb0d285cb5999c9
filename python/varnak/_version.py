# SPDX-License-Identifier: MIT
# The one place of the package's version. It equals VARNAK_VERSION_STRING of
# include/varnak.h (the binding's tests compare the two); pyproject.toml reads
# it from here without importing the package.
__version__ = "1.1.0"
