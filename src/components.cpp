// Strongly connected components of the comparison graph, an edge from j to i when
// i beat j: maximum-likelihood strengths exist only when there is one component.
#include "quorvane.h"

#include <vector>

namespace quorvane {

namespace {

// Tarjan's algorithm without recursion, in time proportional to K plus the stored
// entries. Column j lists the items that beat j, its out-neighbours: rows
// row[col_start[j]] .. row[col_start[j + 1] - 1].
template <class Offset, class Index>
arma::uvec tarjan(arma::uword K, const Offset* col_start, const Index* row) {
  const arma::uword unseen = arma::uword(-1);
  arma::uvec component(K), index(K), low(K), next_edge(K);
  index.fill(unseen);
  std::vector<arma::uword> stack, path;
  std::vector<bool> on_stack(K, false);
  arma::uword counter = 0, components = 0;

  for (arma::uword root = 0; root < K; ++root) {
    if (index[root] != unseen) continue;
    path.push_back(root);
    index[root] = low[root] = counter++;
    next_edge[root] = arma::uword(col_start[root]);
    stack.push_back(root);
    on_stack[root] = true;
    while (!path.empty()) {
      const arma::uword v = path.back();
      if (next_edge[v] < arma::uword(col_start[v + 1])) {
        const arma::uword w = arma::uword(row[next_edge[v]++]);
        if (index[w] == unseen) {
          index[w] = low[w] = counter++;
          next_edge[w] = arma::uword(col_start[w]);
          stack.push_back(w);
          on_stack[w] = true;
          path.push_back(w);
        } else if (on_stack[w] && index[w] < low[v]) {
          low[v] = index[w];
        }
        continue;
      }
      path.pop_back();
      if (!path.empty() && low[v] < low[path.back()]) low[path.back()] = low[v];
      if (low[v] == index[v]) {
        ++components;
        arma::uword w;
        do {
          w = stack.back();
          stack.pop_back();
          on_stack[w] = false;
          component[w] = components;
        } while (w != v);
      }
    }
  }
  return component;
}

}  // namespace

arma::uvec component_labels(const arma::sp_mat& W) { return tarjan(W.n_rows, W.col_ptrs, W.row_indices); }

arma::uvec component_labels(const WinsColumns& W) { return tarjan(W.n_rows, W.col_start, W.row); }

}  // namespace quorvane
