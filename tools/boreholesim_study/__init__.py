"""The numerics of a sampled study of boreholesim's uncertain inputs, used by tools/uq.py.

  distributions  the marginal distributions of the inputs (inverse CDFs on the unit interval)
  designs        Latin hypercube, scrambled Sobol, Saltelli and Morris designs in the unit
                 cube; Iman-Conover rank correlation; extension keeping existing points
  indices        Sobol first-order (Saltelli 2010) and total (Jansen) indices, Morris mu*
                 and sigma, with bootstrap intervals; the analytic functions that check them
  statistics     quantiles with order-statistic intervals, Wilks bounds, Clopper-Pearson
                 exceedance intervals, the DKW band, Spearman and partial rank correlations

Only numpy and scipy (scipy.stats.qmc for the low-discrepancy sequences).
"""
