# The package's version: the project's major.minor.patch (project(VERSION) in
# the top CMakeLists.txt; the test version_agree_test holds them equal).
__version__ = "1.1.3"
