// Strongly connected components of the comparison graph, an edge from j to i when
// i beat j: maximum-likelihood strengths exist only when there is one component.
#include "quorvane.h"

#include <vector>

namespace quorvane {

// Tarjan's algorithm without recursion, in time proportional to K plus the stored
// entries. Column j of W lists the items that beat j, its out-neighbours.
arma::uvec component_labels(const arma::sp_mat& W) {
  const arma::uword K = W.n_rows, unseen = arma::uword(-1);
  arma::uvec component(K), index(K), low(K), next_edge(K);
  index.fill(unseen);
  std::vector<arma::uword> stack, path;
  std::vector<bool> on_stack(K, false);
  arma::uword counter = 0, components = 0;

  for (arma::uword root = 0; root < K; ++root) {
    if (index[root] != unseen) continue;
    path.push_back(root);
    index[root] = low[root] = counter++;
    next_edge[root] = W.col_ptrs[root];
    stack.push_back(root);
    on_stack[root] = true;
    while (!path.empty()) {
      const arma::uword v = path.back();
      if (next_edge[v] < W.col_ptrs[v + 1]) {
        const arma::uword w = W.row_indices[next_edge[v]++];
        if (index[w] == unseen) {
          index[w] = low[w] = counter++;
          next_edge[w] = W.col_ptrs[w];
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

}  // namespace quorvane
