if(ORVEK_SANITIZE)
  add_compile_options(-fsanitize=${ORVEK_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${ORVEK_SANITIZE})
endif()
