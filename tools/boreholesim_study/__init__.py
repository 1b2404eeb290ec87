"""The numerics of a sampled study of boreholesim's uncertain inputs, used by tools/uq.py.

  distributions  the marginal distributions of the inputs (inverse CDFs on the unit interval)
  designs        Latin hypercube, scrambled Sobol, Saltelli (from independent scramblings)
                 and Morris designs in the unit cube; Iman-Conover rank correlation;
                 extension keeping existing points
  indices        Sobol first-order (Saltelli 2010) and total (Jansen) indices, Morris mu*
                 and sigma, with jackknife and bootstrap intervals; the analytic functions that check them
  statistics     quantiles with order-statistic intervals, Wilks bounds, Clopper-Pearson
                 exceedance intervals, the DKW band, Spearman and partial rank correlations
  surrogates     sparse polynomial chaos and kriging of a figure over the unit cube, their
                 leave-one-out or cross-validated Q2, Sobol indices with grouped-jackknife
                 intervals, and exceedance probabilities on the surrogate
  report         the study's self-contained HTML page

numpy and scipy (scipy.stats.qmc for the low-discrepancy sequences); OpenTURNS
for the surrogates, imported only when one is fitted.
"""
