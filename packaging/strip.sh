#!/bin/sh
# The strip that the package is made with: symbols and the compilers' .comment section go,
# the notes stay (the version stamp is one).
exec strip --strip-unneeded --remove-section=.comment "$@"
