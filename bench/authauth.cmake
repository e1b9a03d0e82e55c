# Verified bearer requests through AA against a real etcd.
if(TARGET brimlet_authauth AND TARGET brimlet_testing)
  brimlet_bench(authauth brimlet_authauth brimlet_testing)
endif()
