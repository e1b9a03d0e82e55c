# The transfer and session sweeps over a large family in a real etcd.
if(TARGET brimlet_db AND TARGET brimlet_testing)
  brimlet_bench(sweep brimlet_db brimlet_testing)
endif()
