#!/usr/bin/env python3
"""Checks that the folders of src/ include one another in one direction only.

Usage: include_layers.py SRC_DIR

A folder is a top folder of src/ (config, access, shell, agent_server, ...) or, below
src/runtime/, one of its subfolders (runtime/services, runtime/gtk, ...); the files directly in
src/runtime/ are the folder "runtime". The check fails (exit 1) when
  - two folders include from each other, directly or through others (a cycle), or
  - the runtime (any runtime folder) includes from a folder outside it, or
  - the runtime core ("runtime") includes from one of its own subfolders.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def folder_of(rel):
    parts = rel.split('/')
    if len(parts) == 1:
        return parts[0].split('.')[0]  # main.cpp
    if parts[0] == 'runtime' and len(parts) > 2:
        return 'runtime/' + parts[1]
    return parts[0]


def main(src):
    edges = {}
    where = {}
    for root, _dirs, files in os.walk(src):
        for name in files:
            if not name.endswith(('.hpp', '.cpp', '.in')):
                continue
            path = os.path.join(root, name)
            rel = os.path.relpath(path, src).replace(os.sep, '/')
            here = folder_of(rel)
            with open(path, encoding='utf-8') as f:
                text = f.read()
            for target in INCLUDE.findall(text):
                if '/' not in target:
                    continue  # a generated header beside its user
                there = folder_of(target)
                if there == here:
                    continue
                edges.setdefault(here, set()).add(there)
                where.setdefault((here, there), rel + ' -> ' + target)

    problems = []
    for (a, b), example in sorted(where.items()):
        if a.startswith('runtime') and not b.startswith('runtime'):
            problems.append(f'the runtime includes from {b}: {example}')
        if a == 'runtime' and b.startswith('runtime/'):
            problems.append(f'the runtime core includes from {b}: {example}')

    # Cycles: depth-first search with colours.
    colour = {}
    stack = []

    def visit(n):
        colour[n] = 'grey'
        stack.append(n)
        for m in sorted(edges.get(n, ())):
            if colour.get(m) == 'grey':
                cycle = stack[stack.index(m):] + [m]
                steps = [where[(cycle[i], cycle[i + 1])] for i in range(len(cycle) - 1)]
                problems.append('include cycle ' + ' -> '.join(cycle) + ' (' + '; '.join(steps) + ')')
            elif m not in colour:
                visit(m)
        stack.pop()
        colour[n] = 'black'

    for n in sorted(edges):
        if n not in colour:
            visit(n)

    for p in problems:
        print(p)
    if not problems:
        print('layers: ' + ', '.join(f'{a} -> {{{", ".join(sorted(b))}}}' for a, b in sorted(edges.items())))
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else 'src'))
