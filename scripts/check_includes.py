#!/usr/bin/env python3
"""Checks the component graph: docs/architecture.md against the build's
declared dependencies and against every #include of the library's folders,
and the layers: no component uses one whose folder is a layer above its own.

Usage: check_includes.py BUILD_DIR   (a configured build folder: it holds
korvo_components.txt, which korvo_component() writes)
Exit status 0 when everything agrees, 1 with one line per fault otherwise.
"""
import os
import re
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)


def read_tables(path):
    """Returns {heading: [row cells...]} for every markdown table of the doc."""
    tables, heading, rows = {}, None, None
    for line in open(path, encoding='utf-8'):
        line = line.rstrip('\n')
        if line.startswith('#'):
            heading = line.lstrip('#').strip()
            continue
        if line.startswith('|'):
            cells = [c.strip() for c in line.strip('|').split('|')]
            if rows is None:
                rows = []  # header row
                tables[heading] = rows
            elif not set(''.join(cells)) <= set('-: '):
                rows.append(cells)
        else:
            rows = None
    return tables


def split_list(text):
    return [x.strip() for x in text.split(',') if x.strip()]


def find_cycle(graph):
    state = {}

    def visit(node, path):
        state[node] = 1
        for nxt in graph.get(node, ()):
            if state.get(nxt) == 1:
                return path + [node, nxt]
            if nxt not in state:
                found = visit(nxt, path + [node])
                if found:
                    return found
        state[node] = 2
        return None

    for node in graph:
        if node not in state:
            found = visit(node, [])
            if found:
                return found
    return None


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip())
        return 2
    faults = []
    tables = read_tables(os.path.join(ROOT, 'docs', 'architecture.md'))
    doc = {}
    for name, folder, uses, _ in tables['Components']:
        doc[name] = (folder, set(split_list(uses)))
    public = {h: c for h, c in tables['Public headers']}
    layers = [(int(n), folder) for n, folder, _ in tables['Layers']]

    def layer_of(folder):
        best = None
        for n, f in layers:
            if (folder == f or folder.startswith(f + '/')) and (best is None or len(f) > len(best[1])):
                best = (n, f)
        return best
    generated = {h: c for h, c in tables['Generated headers']}

    for name, (_, uses) in doc.items():
        for u in uses - set(doc):
            faults.append(f'docs/architecture.md: {name} may use {u}, which is no component')
    for name, (folder, uses) in doc.items():
        mine = layer_of(folder)
        if mine is None:
            faults.append(f'docs/architecture.md: {name} lives in {folder}, which is in no layer')
            continue
        for u in sorted(uses & set(doc)):
            theirs = layer_of(doc[u][0])
            if theirs is not None and theirs[0] > mine[0]:
                faults.append(f'docs/architecture.md: {name} ({mine[1]}) uses {u} of the layer above ({theirs[1]})')
    cycle = find_cycle({n: u for n, (_, u) in doc.items()})
    if cycle:
        faults.append('docs/architecture.md: cycle ' + ' -> '.join(cycle))

    # What the build declares.
    declared = {}
    table = os.path.join(sys.argv[1], 'korvo_components.txt')
    for line in open(table, encoding='utf-8'):
        parts = line.split()
        if not parts:
            continue
        name, folder = parts[0], parts[1]
        deps = set(split_list(parts[2])) if len(parts) > 2 else set()
        declared[name] = (folder, deps)
    for name, (folder, deps) in declared.items():
        if name not in doc:
            faults.append(f'{folder}/CMakeLists.txt: component {name} is not in docs/architecture.md')
            continue
        if doc[name][0] != folder:
            faults.append(f'{folder}/CMakeLists.txt: {name} lives in {doc[name][0]} per docs/architecture.md')
        for d in sorted(deps - doc[name][1]):
            faults.append(f'{folder}/CMakeLists.txt: {name} uses {d}, which docs/architecture.md does not allow')
    for name in set(doc) - set(declared):
        faults.append(f'docs/architecture.md: {name} is declared by no CMakeLists.txt')

    # Which component owns each header of the library's folders.
    owner = {}
    for name, (folder, _) in doc.items():
        base = os.path.join(ROOT, folder)
        if not os.path.isdir(base):
            faults.append(f'docs/architecture.md: folder {folder} of {name} does not exist')
            continue
        for f in os.listdir(base):
            if f.endswith('.h'):
                if f in owner:
                    faults.append(f'{folder}/{f}: header name also used by {owner[f]}')
                owner[f] = name
    for h, c in generated.items():
        owner[h] = c

    for name, (folder, _) in doc.items():
        base = os.path.join(ROOT, folder)
        if not os.path.isdir(base):
            continue
        allowed = {name} | declared.get(name, (None, set()))[1]
        for f in sorted(os.listdir(base)):
            if not f.endswith(('.h', '.cpp', '.c')):
                continue
            text = open(os.path.join(base, f), encoding='utf-8').read()
            for m in INCLUDE_RE.finditer(text):
                kind, inc = m.groups()
                line = text.count('\n', 0, m.start()) + 1
                where = f'{folder}/{f}:{line}'
                if inc.startswith('korvodds/'):
                    h = inc[len('korvodds/'):]
                    o = public.get(h)
                    if o is None:
                        faults.append(f'{where}: <{inc}> has no owner in docs/architecture.md')
                    elif o != 'any' and o not in allowed:
                        faults.append(f'{where}: includes <{inc}> of {o}, which {name} does not use')
                    continue
                if kind == '<':
                    continue  # system and outside libraries
                if '/' in inc:
                    faults.append(f'{where}: "{inc}" names a path; include a component header by its name')
                    continue
                o = owner.get(inc)
                if o is None:
                    faults.append(f'{where}: "{inc}" belongs to no component')
                elif o not in allowed:
                    faults.append(f'{where}: includes "{inc}" of {o}, which {name} does not use')
                elif o != name and inc.endswith('_internal.h'):
                    faults.append(f'{where}: "{inc}" is private to {o}')
    for fault in faults:
        print(fault)
    if not faults:
        print(f'include check: {len(doc)} components in {len(layers)} layers, graph acyclic, no use upward, '
              'every include allowed')
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main())
